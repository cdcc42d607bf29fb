// Print documents for the tests: PostScript and PDF made by Ghostscript
// (a page numbered on each of `pages` pages), PJL wrappers, and the PPD
// files of the tree and of the installed printer drivers.
#pragma once

#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

inline const std::string kPrintTestData = std::string(QVNT_SOURCE_DIR) + "/Service/print/tests/data/";
inline const std::string kHPColorLaserJetPPD = "/usr/share/ppd/hp-ppd/HP/HP_ColorLaserJet_5-5M.ppd";
inline const std::string kGenericPDFPPD = "/usr/share/ppd/cupsfilters/Generic-PDF_Printer-PDF.ppd";

// Ghostscript's output for a document of `pages` pages on `paper`
// ("letter", "a4") through `device` ("ps2write", "pdfwrite"), made in
// `folder`; empty when gs failed.
inline std::string MakeDocument(const std::string& folder, const std::string& paper, int pages,
                                const std::string& device = "ps2write") {
    const std::string source = folder + "/pages.ps";
    WriteFileText(source, "%!PS\n/Times-Roman findfont 24 scalefont setfont\n1 1 " + std::to_string(pages) +
                              " { 72 700 moveto (Page ) show 3 string cvs show showpage } for\n");
    const std::string output = folder + "/" + paper + "-" + std::to_string(pages) + "." + device;
    std::string ignored;
    const int status = RunProgram({"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=" + device,
                                   "-sPAPERSIZE=" + paper, "-sOutputFile=" + output, source},
                                  &ignored);
    return status == 0 ? ReadFileText(output) : std::string();
}

#define SKIP_WITHOUT_GHOSTSCRIPT()                                                  \
    do {                                                                            \
        if (!HaveProgram("gs")) {                                                   \
            GTEST_SKIP() << "Ghostscript (gs) is not installed (scripts/setup)";    \
        }                                                                           \
    } while (0)

// The PJL universal exit and a job header before the data, as printer
// drivers send it.
inline std::string WrapInPJL(const std::string& data, const std::string& language) {
    return "\x1B%-12345X@PJL JOB NAME=\"Test\"\r\n@PJL ENTER LANGUAGE=" + language + "\r\n" + data +
           "\x1B%-12345X@PJL EOJ\r\n\x1B%-12345X";
}
