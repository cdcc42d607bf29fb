/*
 * Makes the program the desktop's handler for qvnt: URLs and keeps a user's requests from
 * overlapping. Installing builds the desktop file's text, writes it under the user's data folder
 * and only then has xdg-mime register it by name, so the file exists when it is named. The lock is
 * separate from that: an flock on a per-user file, whose descriptor is left open on success so
 * that the kernel frees it when the process ends, even after a crash.
 */
#include "macprinter/url_handler.h"

#include "macprinter/pebblet_exit.h"
#include "macprinter/spawn_program.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// An Exec argument: quoted when it holds a character the Exec key
// reserves, with the quote's own escapes; then the string escapes of the
// desktop file itself.
std::string ExecArgument(const std::string& argument) {
    const bool quote = argument.find_first_of(" \t\n\"'\\><~|&;$*?#()`") != std::string::npos;
    std::string out;
    if (quote) {
        out += '"';
        // The quoting has to come before the string escapes, because the backslashes it adds must
        // be doubled as well. For /opt/a$b this pass gives "/opt/a\$b" with its quotes, and the
        // next one "/opt/a\\$b". A % is doubled because a single one starts a field code such as
        // %u.
        for (const char c : argument) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') {
                out += '\\';
            }
            out += c;
        }
        out += '"';
    } else {
        out = argument;
    }
    std::string escaped;
    for (const char c : out) {
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '%') {
            escaped += "%%";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string DataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    // The XDG rules allow only absolute paths here, so a relative value is ignored just like an
    // unset one.
    if (xdg != nullptr && xdg[0] == '/') {
        return xdg;
    }
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share";
}

bool MakeFolders(const std::string& path) {
    // Starts at 1 to step over the leading slash. For /a/b it makes /a, then finds no further
    // slash, and substr with npos gives the whole path for the last round. Folders that exist keep
    // their mode; only new ones get 0700.
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string prefix = path.substr(0, slash);
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        if (slash == std::string::npos) {
            return true;
        }
    }
}

bool WriteWholeFile(const std::string& path, const std::string& text) {
    // The text goes to a neighbour file first and is renamed over the target, so a reader finds
    // either the old file or the complete new one. Both names must be in the same folder, since
    // rename cannot cross file systems.
    const std::string temporary = path + ".new";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first in the condition so that the descriptor is released even after a short
    // write.
    if (close(fd) != 0 || !written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::string LockPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st{};
    // Two runs exclude each other only if both get the same path from here, so the choice depends
    // on nothing but the environment and the user id.
    if (runtime != nullptr && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == getuid()) {
        return std::string(runtime) + "/qvntprinter.lock";
    }
    // No runtime folder: a per-user name in /tmp, opened so that no link or
    // file of another user is followed (checked below).
    return "/tmp/qvntprinter-" + std::to_string(getuid()) + ".lock";
}

}  // namespace

// "%u" is added outside ExecArgument, which would double its % and turn the field code into plain
// text. The terminal is needed because --alerts reads its answers from standard input.
std::string DesktopFileText(const std::string& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quorvant Printer Builder\n"
           "Comment=Adds a local printer for a print queue of a Quorvant server\n"
           "Exec=" +
           ExecArgument(program) +
           " --alerts %u\n"
           "Terminal=true\n"
           "NoDisplay=true\n"
           "MimeType=" +
           kSchemeMimeType + ";\n";
}

int InstallURLHandler(const std::string& program) {
    const std::string folder = DataHome() + "/applications";
    const std::string path = folder + "/" + kDesktopFileName;
    if (!MakeFolders(folder) || !WriteWholeFile(path, DesktopFileText(program))) {
        BuilderLog("Cannot write %s: %s", path.c_str(), std::strerror(errno));
        return ePebbletExit_Internal;
    }
    std::string why;
    const int status = SpawnAndWait({"xdg-mime", "default", kDesktopFileName, kSchemeMimeType}, &why);
    if (status != 0) {
        // A negative status means that there is no exit status to show, so the reason in `why` is
        // printed instead.
        BuilderLog("xdg-mime could not make %s the handler of %s (%s).", kDesktopFileName, kSchemeMimeType,
                   status < 0 ? why.c_str() : ("status " + std::to_string(status)).c_str());
        return ePebbletExit_Internal;
    }
    std::printf("qvnt: URLs now open with %s (%s).\n", kDesktopFileName, path.c_str());
    return 0;
}

bool TakeRequestLock() {
    const std::string path = LockPath();
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st{};
    // Checks the opened descriptor rather than the path, so the file examined is the very one that
    // gets locked.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != getuid() || !S_ISREG(st.st_mode)) {
        BuilderLog("Cannot use the request lock %s.", path.c_str());
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. The lock belongs to this open
    // file, so a second call in the same process would be refused too.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true;  // held until the process ends
}
