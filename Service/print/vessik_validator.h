// One validation code position of a print queue: a queue may require its
// clients to send up to five codes with every job, each checked by one
// validator.
//
// A validator is configured by one line of the queue's validation
// configuration, fields separated by TAB:
//   name TAB number TAB browse [TAB validate] TAB code file
// The name must not be empty; the number is decimal (text that is not a
// number gives 0); exactly "browse" lets clients list the codes; without
// the optional field codes are checked, with it exactly "validate" checks
// them; the code file is the rest of the line (it may hold TABs) and must
// not be empty unless both browse and validate are off.
//
// The code file holds one code per line: code TAB description (the rest
// of the line), lines ended by any run of CR and LF. Codes are compared
// byte for byte (letter case counts); a repeated code keeps its first
// description.
//
// A validator is built and loaded before its queue takes it and is only
// read afterwards: no lock. Log lines go to the category VessikValidator,
// the check's to PrintAccounting.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <map>
#include <string>

class vessik_validator {
public:
    vessik_validator();
    virtual ~vessik_validator();
    vessik_validator(const vessik_validator&) = delete;
    vessik_validator& operator=(const vessik_validator&) = delete;

    // Parses a configuration line; false (logged) for an invalid one, with
    // the fields holding what was parsed so far.
    bool set_config(const WString& line);
    // Reads the code file (not when both browse and validate are off).
    // False, logged, when the path is empty, the file cannot be opened or
    // a line has no TAB (codes read before it stay).
    bool load_codes();
    // True when validation is off or the code is in the file.
    bool validate_code(const std::string& code) const;
    // Appends name TAB number TAB browse|nobrowse TAB validate|novalidate
    // TAB. Always true.
    bool get_client_config(WString* out) const;
    // Appends code TAB description LF for every code, in byte order.
    // Always true, whatever the browse setting.
    bool list_codes(std::string* out) const;

    const WString& GetName() const { return mName; }
    const WString& GetCodeFilePath() const { return mCodeFilePath; }
    LONG GetNumber() const { return mNumber; }
    bool GetBrowse() const { return mBrowse != 0; }
    bool GetValidate() const { return mValidate != 0; }

private:
    WString mName;
    WString mCodeFilePath;
    LONG mNumber = 0;
    BYTE mBrowse = 0;
    BYTE mValidate = 0;
    std::map<std::string, std::string> mCodes;
};
