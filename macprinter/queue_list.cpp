/*
 * Parses the server's queue list from memory and reads values out of it by XPath. ParseQueueList
 * comes first and yields the document that SelectTexts and FindQueueEntry work on; the caller owns
 * it and must keep it alive during those calls. Texts are copied into std::string, so results stay
 * valid after the document is freed. CompareVersions needs no document and works on version texts
 * alone.
 */
#include "macprinter/queue_list.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>
#include <strings.h>

#include <cstdlib>

namespace {

struct XPathContextDeleter {
    void operator()(xmlXPathContext* c) const { xmlXPathFreeContext(c); }
};
struct XPathObjectDeleter {
    void operator()(xmlXPathObject* o) const { xmlXPathFreeObject(o); }
};
using XPathObject = std::unique_ptr<xmlXPathObject, XPathObjectDeleter>;

// xmlNodeGetContent allocates the text, so it is copied and then released with xmlFree. A null
// answer becomes an empty string.
std::string NodeText(xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) {
        return {};
    }
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return text;
}

// The context can go when this returns, since the result is an object of its own. Its node set
// points into `doc`, which therefore has to outlive it. Null means the context or the evaluation
// failed, not that nothing matched.
XPathObject Evaluate(xmlDoc* doc, const char* expression) {
    std::unique_ptr<xmlXPathContext, XPathContextDeleter> context(xmlXPathNewContext(doc));
    if (!context) {
        return nullptr;
    }
    return XPathObject(xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression), context.get()));
}

// Parser options: never the network, never entity substitution or an
// external subset, libxml2's own size limits kept (no XML_PARSE_HUGE).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

XmlDocument ParseOnce(const std::string& text, int extra, std::string* why) {
    // The cast to int cannot overflow, because ParseQueueList has already limited the size to
    // kMaxQueueListBytes.
    XmlDocument doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "PrintQueueList.xml", nullptr,
                                  kParseOptions | extra));
    if (!doc) {
        const xmlError* error = xmlGetLastError();
        *why = error != nullptr && error->message != nullptr ? error->message : "not an XML document";
        // libxml2 ends its messages with a newline, which would break up a log line or alert.
        while (!why->empty() && why->back() == '\n') {
            why->pop_back();
        }
    }
    return doc;
}

bool ReadVersionNumber(const std::string& text, std::size_t* at, long* number) {
    const std::size_t start = *at;
    while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9') {
        ++*at;
    }
    // Nine digits at most keep the value within a 32-bit long (999999999). No digits at all is a
    // failure, so "", "-1" and "2..0" are refused.
    if (*at == start || *at - start > 9) {
        return false;
    }
    *number = std::strtol(text.substr(start, *at - start).c_str(), nullptr, 10);
    return true;
}

bool SplitVersion(const std::string& text, std::vector<long>* numbers) {
    std::size_t at = 0;
    for (;;) {
        long number = 0;
        if (!ReadVersionNumber(text, &at, &number)) {
            return false;
        }
        numbers->push_back(number);
        if (at == text.size()) {
            return true;
        }
        if (text[at] != '.') {
            return false;
        }
        // After a dot another number must follow, so "2.0." fails on the next round.
        ++at;
    }
}

// Element names match without regard to case, and a repeated element overrides an earlier one.
// Empty text is treated by field: location and destinationqueue ignore it, the PPD name is cleared
// by it, and LPRPort and destinationIP store it as a set but empty value.
void ReadQueueChild(xmlNode* child, QueueEntry* entry) {
    const char* name = reinterpret_cast<const char*>(child->name);
    const std::string text = NodeText(child);
    if (strcasecmp(name, "location") == 0) {
        if (!text.empty()) {
            entry->mLocation = text;
        }
    } else if (strcasecmp(name, "ppdhint") == 0 || strcasecmp(name, "ppd") == 0) {
        entry->mPPDName = text.empty() ? std::nullopt : std::optional<std::string>(text);
    } else if (strcasecmp(name, "serverppdonly") == 0) {
        entry->mServerPPDOnly = text == "1";
    } else if (strcasecmp(name, "LPRPort") == 0) {
        entry->mLPRPortText = text;
    } else if (strcasecmp(name, "spooljobs") == 0) {
        // The flag is the reverse of the element: "0" for spooling means direct printing, and
        // other text means false.
        entry->mDirectPrint = text == "0";
    } else if (strcasecmp(name, "destinationIP") == 0) {
        entry->mDestinationIP = text;
    } else if (strcasecmp(name, "destinationqueue") == 0) {
        if (!text.empty()) {
            entry->mDestinationQueue = text;
        }
    }
}

}  // namespace

XmlDocument ParseQueueList(const std::string& text, std::string* why) {
    if (text.size() > kMaxQueueListBytes) {
        *why = "the queue list is too large";
        return nullptr;
    }
    XmlDocument doc = ParseOnce(text, 0, why);
    if (!doc) {
        // `why` still holds the first attempt's message when this one succeeds, so success is
        // judged by the document and not by `why`.
        doc = ParseOnce(text, XML_PARSE_RECOVER, why);
    }
    // Placed after both attempts so that a recovered document is held to the same rule.
    if (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr)) {
        *why = "the queue list carries a document type declaration";
        return nullptr;
    }
    if (doc && xmlDocGetRootElement(doc.get()) == nullptr) {
        *why = "the queue list is empty";
        return nullptr;
    }
    return doc;
}

std::optional<int> CompareVersions(const std::string& a, const std::string& b) {
    std::vector<long> left;
    std::vector<long> right;
    if (!SplitVersion(a, &left) || !SplitVersion(b, &right)) {
        return std::nullopt;
    }
    const std::size_t count = std::max(left.size(), right.size());
    // Missing numbers count as 0, so "2.0" equals "2.0.0" and "2.1" is newer than "2.0.5".
    left.resize(count, 0);
    right.resize(count, 0);
    for (std::size_t i = 0; i < count; ++i) {
        if (left[i] != right[i]) {
            return left[i] < right[i] ? -1 : 1;
        }
    }
    return 0;
}

// Appends to `texts` without clearing it. An expression that selects nothing still answers true.
bool SelectTexts(xmlDoc* doc, const char* expression, std::vector<std::string>* texts) {
    XPathObject result = Evaluate(doc, expression);
    if (!result) {
        return false;
    }
    if (result->nodesetval != nullptr) {
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            texts->push_back(NodeText(result->nodesetval->nodeTab[i]));
        }
    }
    return true;
}

bool FindQueueEntry(xmlDoc* doc, const std::string& name, QueueEntry* entry, bool* xpathError) {
    *xpathError = false;
    // XPath compares with regard to case, so the expression fetches the names and the loop
    // compares them. This also keeps the requested name out of the expression, where a quote in it
    // would matter.
    XPathObject result = Evaluate(doc, "//queue_list/queue/name");
    if (!result) {
        *xpathError = true;
        return false;
    }
    xmlNode* queue = nullptr;
    for (int i = 0; result->nodesetval != nullptr && i < result->nodesetval->nodeNr; ++i) {
        xmlNode* node = result->nodesetval->nodeTab[i];
        if (strcasecmp(NodeText(node).c_str(), name.c_str()) == 0) {
            // The expression guarantees that the parent is a queue element. The first match wins
            // when names repeat.
            queue = node->parent;
            break;
        }
    }
    if (queue == nullptr) {
        return false;
    }
    for (xmlNode* child = queue->children; child != nullptr; child = child->next) {
        // Blanks between elements are text nodes of their own and are skipped here.
        if (child->type == XML_ELEMENT_NODE) {
            ReadQueueChild(child, entry);
        }
    }
    return true;
}
