// The page cache from a test's side: whether this kernel and file system
// let a test see and drop a file's pages, and dropping them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Whether the kernel tells what of a file is in memory (cachestat, Linux
// 6.5).
bool PageCacheIsVisible(const std::string& path);
// And whether the file's pages can be dropped (not on a file system kept
// in memory, such as tmpfs).
bool PageCacheCanBeDropped(const std::string& path);

// The file's pages that wait to be written back (dirty ones not yet on
// their way to the disk); needs PageCacheIsVisible.
std::uint64_t DirtyPages(const std::string& path);

// Writes the file back and drops its pages; then, with `warmPage`, reads
// back the one page at that offset (without read-ahead).
void DropFromPageCache(const std::string& path, std::optional<std::uint64_t> warmPage = std::nullopt);
