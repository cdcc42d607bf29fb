// qvntreg: the administrator's view of the registry store as .reg text.
//
//   qvntreg export [KEY [FILE]]   writes KEY (default: all of
//                                 HKEY_LOCAL_MACHINE) with everything below
//                                 it to FILE (default: standard output)
//   qvntreg import FILE           applies FILE ("-": standard input) in one
//                                 transaction; nothing changes on an error
//
// The store is the one under QVNT_ROOT (default "/"). KEY may start with
// HKEY_LOCAL_MACHINE\ or HKLM\. The exit status is 0 on success, 1 on an
// error (explained on standard error), 2 for a usage error.
#include "platform/registry.h"
#include "platform/win_errors.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

int Usage() {
    std::fprintf(stderr, "usage: qvntreg export [KEY [FILE]]\n       qvntreg import FILE\n");
    return 2;
}

std::string RelativeKeyPath(std::string key) {
    for (const char* root : {"HKEY_LOCAL_MACHINE", "HKLM"}) {
        const std::size_t n = std::strlen(root);
        if (key.size() >= n && strncasecmp(key.c_str(), root, n) == 0 && (key.size() == n || key[n] == '\\')) {
            return key.size() == n ? std::string() : key.substr(n + 1);
        }
    }
    return key;
}

int Export(const std::string& keyPath, const char* file) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, RelativeKeyPath(keyPath).c_str(), 0, KEY_READ, &key);
    std::string text;
    if (status == ERROR_SUCCESS) {
        status = RegExportText(key, &text);
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "qvntreg: cannot export '%s' from %s (error %d)\n", keyPath.c_str(),
                     RegistryStorePath().c_str(), status);
        return 1;
    }
    if (file == nullptr) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "qvntreg: cannot write '%s'\n", file);
        return 1;
    }
    return 0;
}

int Import(const char* file) {
    std::string text;
    if (std::strcmp(file, "-") == 0) {
        text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "qvntreg: cannot read '%s'\n", file);
            return 1;
        }
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    }
    std::string problem;
    if (RegImportText(text, &problem) != ERROR_SUCCESS) {
        std::fprintf(stderr, "qvntreg: nothing was imported from '%s': %s\n", file, problem.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "export") == 0 && argc <= 4) {
        return Export(argc >= 3 ? argv[2] : "HKEY_LOCAL_MACHINE", argc == 4 ? argv[3] : nullptr);
    }
    if (argc == 3 && std::strcmp(argv[1], "import") == 0) {
        return Import(argv[2]);
    }
    return Usage();
}
