// Path helpers of the catalog: whether a path lies in a folder, a link
// target's path relative to the link, and the folder of a path.
//
// Paths of volume items are full paths; on this system they may be in the
// Windows form (backslashes) or the Linux form (slashes), so both count as
// separators. Mac names never hold either: a '/' or '\' in a Mac name is
// stored as a private-use character.
#pragma once

#include "platform/text.h"

#include <cstddef>

bool IsPathSeparator(char16_t c);

// True when `path` is `folder` or lies below it: its first characters equal
// the folder's without regard to case (a trailing separator of the folder
// is ignored) and the next character, if any, is a separator. A sibling
// whose name starts with the folder's name is not inside it.
bool IsPathWithinFolder(WStringView folder, WStringView path);

// Appends to `out` the path of `target` relative to the folder that holds
// `linkPath`: one ".." per folder level of the link below the two paths'
// common folder, then the rest of the target. A target in the link's own
// folder gives its bare name. The separator written is the link path's.
void BuildRelativePath(WStringView target, WStringView linkPath, WString& out);

// The folder holding `path` (without its trailing separator), or empty
// when the path has no separator.
WString ParentFolderOf(WStringView path);

// `relative` (with '\' or '/' separators, "." and ".." allowed) taken from
// `folder`, written with the folder's separator. False when ".." would
// climb above the folder's first component.
bool ResolveRelativePath(WStringView folder, WStringView relative, WString& out);
