// The server's print queue list ("/PrintQueueList.xml") read with libxml2
// and XPath: the minimum client version and the one queue the request
// names. The list is parsed from memory, with no network access, and a
// list that carries a document type (and so could declare entities) is
// refused: the server's list never has one.
#pragma once

#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr std::size_t kMaxQueueListBytes = 4 * 1024 * 1024;
inline constexpr const char* kBuilderVersion = "2.0.0";

struct XmlDocDeleter {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDocument = std::unique_ptr<xmlDoc, XmlDocDeleter>;

// Parses `text`; on failure no document and the reason in `why`. A first
// attempt keeps every blank; when it yields nothing, a second one recovers
// what it can of a damaged document.
XmlDocument ParseQueueList(const std::string& text, std::string* why);

// Compares two dotted version numbers number by number ("10.0.0" is newer
// than "2.0.0"); nullopt when either is not made of decimal numbers.
std::optional<int> CompareVersions(const std::string& a, const std::string& b);

// What the queue's entry in the list says; fields the entry lacks stay unset.
struct QueueEntry {
    std::optional<std::string> mLocation;
    std::optional<std::string> mPPDName;
    bool mServerPPDOnly = false;
    std::optional<std::string> mLPRPortText;
    bool mDirectPrint = false;
    std::optional<std::string> mDestinationIP;
    std::optional<std::string> mDestinationQueue;
};

// Evaluates `expression` and answers the texts of the nodes it selects;
// false on an XPath error.
bool SelectTexts(xmlDoc* doc, const char* expression, std::vector<std::string>* texts);

// Finds the queue whose name equals `name` without regard to case; false
// when there is none.
bool FindQueueEntry(xmlDoc* doc, const std::string& name, QueueEntry* entry, bool* xpathError);
