// A scratch cupsd on a loopback port, in a folder of the test's own, as
// the local print system of a client program (lpadmin, lpstat, lp, libcups
// through CUPS_SERVER). The backends named at start are copied in mode
// 0700 so that cupsd runs them as root, as it runs the system's own.
#pragma once

#include "tests/support/RunProgram.h"

#include <string>
#include <vector>

class ScratchCupsd {
public:
    ScratchCupsd() = default;
    ~ScratchCupsd();
    ScratchCupsd(const ScratchCupsd&) = delete;
    ScratchCupsd& operator=(const ScratchCupsd&) = delete;

    static bool Installed();

    // Starts cupsd in `folder` with `backends` (names under
    // /usr/lib/cups/backend); false with the reason when it cannot.
    bool Start(const std::string& folder, const std::vector<std::string>& backends, std::string* why);

    // "127.0.0.1:port", for CUPS_SERVER or -h.
    std::string Server() const;
    // The PPD cupsd keeps for `printer` (empty when none).
    std::string PrinterPPD(const std::string& printer) const;
    std::string ErrorLog() const;

private:
    std::string mFolder;
    int mPort = 0;
    RunningProgram mProgram;
};
