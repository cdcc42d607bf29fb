// Opening an item by its name through NtCreateFile, as the file layer's
// tests do: relative to `root`, or a full path with a null root; every
// other program may share the item. Also by its file index, and the index
// of an open item.
#pragma once

#include "platform/nt_file.h"

#include <cstdint>
#include <string>

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

inline NTSTATUS CreateByPath(HANDLE root, const std::u16string& path, ACCESS_MASK access, ULONG disposition,
                             ULONG options, HANDLE* handle) {
    UNICODE_STRING name;
    name.Buffer = const_cast<char16_t*>(path.data());
    name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * 2);
    OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = root;
    attributes.ObjectName = &name;
    IO_STATUS_BLOCK io;
    return NtCreateFile(handle, access, &attributes, &io, nullptr, 0, kShareAll, disposition, options, nullptr, 0);
}

// Opens the item with file index `index` beneath `root` (its volume's root)
// for its attributes.
inline NTSTATUS OpenByIndex(HANDLE root, std::uint64_t index, HANDLE* handle) {
    UNICODE_STRING name;
    name.Buffer = reinterpret_cast<char16_t*>(&index);
    name.Length = name.MaximumLength = 8;
    OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = root;
    attributes.ObjectName = &name;
    IO_STATUS_BLOCK io;
    return NtCreateFile(handle, FILE_READ_ATTRIBUTES, &attributes, &io, nullptr, 0, kShareAll, FILE_OPEN,
                        FILE_OPEN_BY_FILE_ID, nullptr, 0);
}

// The file index of an open item; 0 when it cannot be read.
inline std::uint64_t IndexOf(HANDLE handle) {
    IO_STATUS_BLOCK io;
    FILE_INTERNAL_INFORMATION info{};
    if (NtQueryInformationFile(handle, &io, &info, sizeof info, FileInternalInformation) != STATUS_SUCCESS) {
        return 0;
    }
    return static_cast<std::uint64_t>(info.IndexNumber);
}
