// The fatal-signal dump writer: everything the handler needs (the folder,
// the name prefix, the time-zone offset, the alternate stack) is prepared
// at installation, so that the handler itself only formats into fixed
// buffers and calls open, write and backtrace_symbols_fd.
#include "platform/crash_dump.h"

#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// Records a crash as a text file and then lets the process die of the same signal. Installation
// builds the path prefix and fills the other statics before it registers the handler, so a signal
// that arrives right afterwards finds them ready. The handler takes the time, turns it into a date
// with plain integer arithmetic, appends it to the prefix and writes signal, registers and stack
// to the new file. The same date formatter serves the function that predicts a dump's name, which
// keeps the two spellings equal.
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr std::size_t kPathCapacity = 1040;  // 520 characters, as UTF-8 of two bytes each

std::once_flag sOnce;
bool sInstalled = false;
char sFolderAndPrefix[kPathCapacity] = {};
std::size_t sFolderAndPrefixLength = 0;
// Seconds east of UTC, 3600 for UTC+1. Read once at installation because localtime_r may take
// locks or allocate, which a signal handler must not do.
long sUtcOffsetSeconds = 0;
char* sAltStack = nullptr;

// ---- async-signal-safe formatting into a fixed buffer ----

struct Out {
    char mText[8192];
    std::size_t mLength = 0;
    // Text beyond the capacity is dropped silently, so a full buffer shortens the dump and never
    // writes past the end. No terminator is stored; readers go by mLength.
    void Add(const char* text) {
        while (*text != '\0' && mLength < sizeof mText) {
            mText[mLength++] = *text++;
        }
    }
    // Digits come out lowest first, are padded with zeros up to width, then copied in reverse: 7
    // with width 2 is stored as '7', '0' and appended as "07". A 64-bit value has at most 20
    // digits, and width must not exceed the 24 bytes of the array.
    void Decimal(unsigned long long value, int width = 0) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (n < width) {
            digits[n++] = '0';
        }
        while (n > 0 && mLength < sizeof mText) {
            mText[mLength++] = digits[--n];
        }
    }
    // Emits all sixteen digits, leading zeros included, so that register columns line up.
    void Hex(unsigned long long value) {
        Add("0x");
        for (int shift = 60; shift >= 0; shift -= 4) {
            const int digit = static_cast<int>((value >> shift) & 0xF);
            if (mLength < sizeof mText) {
                mText[mLength++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
            }
        }
    }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long days, int* year, unsigned* month, unsigned* day) {
    // Counts from 0000-03-01 instead, so that a leap day falls at the end of a year. Day 0 becomes
    // 719468: era 4, day of era 135080, year of era 369, day of year 306, mp 10, which gives 1
    // January, and 369 + 1600 + 1 = 1970.
    days += 719468;
    // Division truncates toward zero; the shift by 146096 makes it round down for days before the
    // epoch, so dayOfEra stays within 0 to 146096.
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    *day = dayOfYear - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(static_cast<long long>(yearOfEra) + era * 400 + (*month <= 2 ? 1 : 0));
}

SYSTEMTIME LocalTimeNow() {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long local = static_cast<long long>(now.tv_sec) + sUtcOffsetSeconds;
    long long days = local / 86400;
    long long seconds = local % 86400;
    // A time before 1970 leaves a negative remainder: -1 becomes second 86399 of day -1, that is
    // 23:59:59 on 31 December 1969.
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    int year = 1970;
    unsigned month = 1;
    unsigned day = 1;
    CivilFromDays(days, &year, &month, &day);
    SYSTEMTIME t;
    t.wYear = static_cast<WORD>(year);
    t.wMonth = static_cast<WORD>(month);
    t.wDay = static_cast<WORD>(day);
    t.wHour = static_cast<WORD>(seconds / 3600);
    t.wMinute = static_cast<WORD>(seconds / 60 % 60);
    t.wSecond = static_cast<WORD>(seconds % 60);
    return t;
}

// Fixed widths give fourteen digits, such as 20240305070908, so names with one prefix sort by
// time.
void AppendDateTime(Out& out, const SYSTEMTIME& t) {
    out.Decimal(t.wYear, 4);
    out.Decimal(t.wMonth, 2);
    out.Decimal(t.wDay, 2);
    out.Decimal(t.wHour, 2);
    out.Decimal(t.wMinute, 2);
    out.Decimal(t.wSecond, 2);
}

const char* SignalName(int signalNumber) {
    switch (signalNumber) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// A null context adds nothing, not even the heading.
void AppendRegisters(Out& out, const void* context) {
    if (context == nullptr) {
        return;
    }
    out.Add("registers:\n");
#if defined(__x86_64__)
    static const struct {
        const char* mName;
        int mIndex;
    } kRegisters[] = {{"rip", REG_RIP}, {"rsp", REG_RSP}, {"rbp", REG_RBP}, {"rax", REG_RAX}, {"rbx", REG_RBX},
                      {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI}, {"rdi", REG_RDI}, {"r8", REG_R8},
                      {"r9", REG_R9},   {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13},
                      {"r14", REG_R14}, {"r15", REG_R15}, {"efl", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO}};
    const auto* uc = static_cast<const ucontext_t*>(context);
    for (const auto& reg : kRegisters) {
        out.Add("  ");
        out.Add(reg.mName);
        out.Add(" = ");
        out.Hex(static_cast<unsigned long long>(uc->uc_mcontext.gregs[reg.mIndex]));
        out.Add("\n");
    }
#elif defined(__aarch64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    for (int i = 0; i < 31; ++i) {
        out.Add("  x");
        out.Decimal(static_cast<unsigned long long>(i));
        out.Add(" = ");
        out.Hex(uc->uc_mcontext.regs[i]);
        out.Add("\n");
    }
    out.Add("  sp = ");
    out.Hex(uc->uc_mcontext.sp);
    out.Add("\n  pc = ");
    out.Hex(uc->uc_mcontext.pc);
    out.Add("\n");
#else
    out.Add("  (not available on this architecture)\n");
#endif
}

// Runs on the crashing thread, with both Out buffers and the path on its stack; together they take
// about 17 KB of the 64 KB alternate stack. If the file can't be opened, the dump is skipped and
// the process still ends.
void OnFatalSignal(int signalNumber, siginfo_t* info, void* context) {
    const int savedErrno = errno;
    char path[kPathCapacity + 32];
    // The prefix is at most 1039 bytes; fourteen digits, ".dmp" and the terminator add 19, which
    // the 32 spare bytes hold.
    std::memcpy(path, sFolderAndPrefix, sFolderAndPrefixLength);
    Out name;
    AppendDateTime(name, LocalTimeNow());
    name.Add(".dmp");
    std::memcpy(path + sFolderAndPrefixLength, name.mText, name.mLength);
    path[sFolderAndPrefixLength + name.mLength] = '\0';

    // A second dump within the same second has the same name and replaces the first.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        // The mode given to open counts only for a file it creates; this also narrows one that
        // existed already.
        fchmod(fd, 0600);
        Out out;
        out.Add("Quorvant crash dump\nsignal: ");
        out.Decimal(static_cast<unsigned long long>(signalNumber));
        out.Add(" (");
        out.Add(SignalName(signalNumber));
        out.Add(")\ncode: ");
        out.Decimal(static_cast<unsigned long long>(info != nullptr ? info->si_code : 0));
        out.Add("\naddress: ");
        out.Hex(reinterpret_cast<unsigned long long>(info != nullptr ? info->si_addr : nullptr));
        out.Add("\nprocess: ");
        out.Decimal(static_cast<unsigned long long>(getpid()));
        out.Add("\nthread: ");
        out.Decimal(static_cast<unsigned long long>(syscall(SYS_gettid)));
        out.Add("\n");
        AppendRegisters(out, context);
        out.Add("backtrace:\n");
        // Written before the stack is walked, so signal and registers are in the file even if
        // unwinding a damaged stack faults.
        ssize_t ignored = write(fd, out.mText, out.mLength);
        void* frames[64];
        const int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, fd);
        (void)ignored;
        close(fd);
    }
    // End the process as the signal would have: with the default action
    // (a fault re-raises when the instruction runs again).
    signal(signalNumber, SIG_DFL);
    // The signal is blocked while its handler runs, so this one stays pending and takes effect on
    // return.
    raise(signalNumber);
    errno = savedErrno;
}

// Does the work that allocates or may lock, and registers the handler last.
bool Install(const std::string& folder, const std::string& prefix) {
    std::string base = folder;
    if (!base.empty() && base.back() != '/') {
        base += '/';
    }
    base += prefix;
    // Equality is refused too, since the terminator needs a byte. Nothing has been changed at this
    // point.
    if (base.size() >= kPathCapacity) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    if (!folder.empty()) {
        CreateFolderTree(folder, 0700);
    }
    std::memcpy(sFolderAndPrefix, base.c_str(), base.size() + 1);
    sFolderAndPrefixLength = base.size();
    const time_t now = std::time(nullptr);
    tm local {};
    localtime_r(&now, &local);
    sUtcOffsetSeconds = local.tm_gmtoff;
    // backtrace loads its unwinder on first use, which allocates: do it now.
    void* frames[4];
    backtrace(frames, 4);

    // An alternate stack lets the handler run after a stack overflow. A
    // thread that has one already (a sanitizer's) keeps it.
    stack_t current {};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        constexpr std::size_t kAltStackSize = 64 * 1024;
        // Not freed: the kernel may switch to it at any later crash.
        sAltStack = new char[kAltStackSize];
        stack_t stack {};
        stack.ss_sp = sAltStack;
        stack.ss_size = kAltStackSize;
        sigaltstack(&stack, nullptr);
    }

    struct sigaction action {};
    action.sa_sigaction = &OnFatalSignal;
    sigemptyset(&action.sa_mask);
    // SA_SIGINFO passes the handler the fault address and registers; SA_ONSTACK makes it use the
    // alternate stack where the thread has one.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (const int signalNumber : kFatalSignals) {
        if (sigaction(signalNumber, &action, nullptr) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

// The first call decides: later ones ignore their arguments and return its result, even if that
// was a failure.
bool InstallFatalSignalDumpWriter(const std::string& folder, const std::string& prefix) {
    std::call_once(sOnce, [&]() { sInstalled = Install(folder, prefix); });
    return sInstalled;
}

bool IsFatalSignalDumpWriterInstalled() { return sInstalled; }

// Gives the bare name without a folder; the caller supplies the local time.
std::string CrashDumpFileName(const std::string& prefix, const SYSTEMTIME& local) {
    Out out;
    AppendDateTime(out, local);
    return prefix + std::string(out.mText, out.mLength) + ".dmp";
}
