// Fuzz target: a Windows shortcut of arbitrary bytes through the parser,
// target resolution and the relative link text built from the target.
#include "Service/catalog/catalog_paths.h"
#include "Service/catalog/shell_link.h"
#include "Service/catalog/tests/memory_catalog_files.h"
#include "Service/catalog/windows_shortcut.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ShellLink link;
    if (ParseShellLink(data, size, link) == 0) {
        for (const WString& shortcutPath : {WString(u"/vol/a/b/link.lnk"), WString(u"C:\\vol\\link.lnk")}) {
            for (const WString& candidate : ShortcutTargetCandidates(link, shortcutPath)) {
                WString relative;
                BuildRelativePath(candidate, shortcutPath, relative);
                IsPathWithinFolder(u"/vol", candidate);
            }
        }
    }
    MemoryCatalogFileSystem files;
    files.Add(u"/vol/a/b/link.lnk", std::string(reinterpret_cast<const char*>(data), size));
    files.Add(u"/vol/a/target", "target");
    WString target;
    WindowsShortcut(u"/vol/a/b/link.lnk", files).GetTargetPath(target);
    return 0;
}
