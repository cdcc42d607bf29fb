// The file, print-server and printer registrars and their services.
#include "Service/discovery/bonjour/bonjour_file_print.h"

#include "Common/debug_out.h"
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/discovery/bonjour/bonjour_facts.h"
#include "Service/print/queue_documents.h"
#include "Service/print/vessik_queue.h"
#include "platform/text.h"

#include <cctype>

namespace {

constexpr const char* kFileServiceType = "_afpovertcp._tcp.";
constexpr const char* kPrintServerServiceType = "_qvntprinting._tcp.";
constexpr const char* kPrinterServiceType = "_printer._tcp.";
constexpr const char* kIPPServiceType = "_ipp._tcp.";
constexpr const char* kPDLServiceType = "_pdl-datastream._tcp.";
// Advertised by the print server when the configured port comes back as 0.
constexpr WORD kDefaultHTTPDiscoveryPort = 8081;
// A TXT string is preceded by a single length byte, so it can hold no more than 255 bytes.
constexpr std::size_t kMaxTXTEntry = 255;
// Limit for a printer's whole record, counting the length byte of each entry.
constexpr std::size_t kMaxTXTRecord = 511;
constexpr const char16_t* kBonjourNameKey = u"BonjourName=";

// The longest start of `text` of at most `limit` bytes that ends on a
// UTF-8 character boundary.
std::string CutAtCharacter(const std::string& text, std::size_t limit) {
    // Text that fits is returned whole. This also keeps the read of text[end] below inside the
    // string, because past this point the size is greater than the limit.
    if (text.size() <= limit) {
        return text;
    }
    std::size_t end = limit;
    // Bytes of the form 10xxxxxx continue a character. For "a" followed by the two-byte C3 A9 and
    // a limit of 2, text[2] is A9, so the end steps back to 1, where C3 starts a character, and
    // "a" is returned.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end);
}

// Adds one length-prefixed entry: "qtotal=1" is stored as the byte 8 and then its eight
// characters. The length is cast to one byte, so callers must keep the entry within kMaxTXTEntry.
void AppendEntry(std::string* record, const std::string& entry) {
    record->push_back(static_cast<char>(entry.size()));
    *record += entry;
}

// Writes the "deregistered" line and event of the file and print-server
// services for the states that withdraw them on purpose.
void LogReleased(const char* what, const BonjourService& service, BonjourUpdateState last) {
    QVLOG(Bonjour, Info, "Quorvant %s '%s' deregistered as '%s' on the Bonjour network, bonjourUpdateState = '%s'\n",
          what, service.mServiceName.c_str(), service.mRegistrationName.c_str(),
          BonjourServices::GetBonjourUpdateStateString(last));
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "Quorvant %s '%s' deregistered as '%s' on the Bonjour network.",
                          what, service.mServiceName.c_str(), service.mRegistrationName.c_str());
}

void LogRegistered(const char* what, BonjourService& service, MdnsRef ref, MdnsStatus status) {
    ASSERT_LOG(status == kMdnsNoErr);
    (void)ref;
    // The release handlers test this flag, so a withdrawal is logged only for a service whose
    // registration was confirmed.
    service.mAnnounced = true;
    QVLOG(Bonjour, Info, "Quorvant %s '%s' registered as '%s' on the Bonjour network\n", what,
          service.mServiceName.c_str(), service.mRegistrationName.c_str());
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "Quorvant %s '%s' registered as '%s' on the Bonjour network.",
                          what, service.mServiceName.c_str(), service.mRegistrationName.c_str());
}

}  // namespace

// ---- TXT records and stored names ----

bool BuildPrinterTXTRecord(const std::string& queueName, const std::string& note, const std::string& product,
                           const std::string& printerType, std::string* record) {
    // The queue name and the note must go in whole, so a name or note that is too long fails the
    // build. Only the product and printer type are shortened. This first refusal leaves `record`
    // untouched.
    const std::string rp = "rp=" + queueName;
    const std::string noteEntry = "note=" + note;
    if (rp.size() > kMaxTXTEntry || noteEntry.size() > kMaxTXTEntry) {
        return false;
    }
    record->clear();
    AppendEntry(record, "txtvers=1");
    AppendEntry(record, "qtotal=1");
    AppendEntry(record, rp);
    AppendEntry(record, noteEntry);
    // What is left for product and ty: their length bytes and keys first.
    const std::size_t fixed = record->size() + 1 + 3 + (product.empty() ? 0 : 1 + 8);
    // Both long entries can pass the single-entry test and still be too much together: at 255
    // bytes each the record reaches 10 + 9 + 256 + 256 = 531.
    if (fixed > kMaxTXTRecord) {
        return false;
    }
    std::size_t room = kMaxTXTRecord - fixed;
    if (!product.empty()) {
        // The product gets at most half of the room, so a long one cannot crowd out the type. With
        // a room of 466 the limit is 233 bytes. What the product leaves unused goes to the type.
        const std::string cut = CutAtCharacter(product, std::min(kMaxTXTEntry - 8, room / 2));
        AppendEntry(record, "product=" + cut);
        room -= cut.size();
    }
    AppendEntry(record, "ty=" + CutAtCharacter(printerType, std::min(kMaxTXTEntry - 3, room)));
    return true;
}

bool IsValidStoredPrinterName(const std::string& storedName, const std::string& queueName) {
    // A stored name is the queue's name followed by a bracketed number, such as "Laser(2)" for
    // "Laser". The two extra characters are the brackets, and this test also keeps the indexing
    // below in range.
    if (storedName.size() < queueName.size() + 2) {
        return false;
    }
    // The start must match the queue's present name, ignoring case byte by byte. A name stored as
    // "Laser(2)" is therefore rejected once the queue is called "Office".
    for (std::size_t i = 0; i < queueName.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(storedName[i])) !=
            std::tolower(static_cast<unsigned char>(queueName[i]))) {
            return false;
        }
    }
    if (storedName[queueName.size()] != '(' || storedName.back() != ')') {
        return false;
    }
    // Runs from just after the opening bracket to just before the closing one. For "Laser(12)" the
    // indexes are 6 and 7, the two digits.
    for (std::size_t i = queueName.size() + 1; i + 1 < storedName.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(storedName[i]))) {
            return false;
        }
    }
    return true;
}

// The name and the port are joined by a byte of value 1: "Mill" and 8081 give nine bytes. With a
// five-digit port the name may have up to 249 bytes. On false `txt` already holds the oversized
// text, so the caller must not use it.
bool BuildPrintServerTXT(const std::string& serverName, WORD httpPort, std::string* txt) {
    *txt = serverName;
    txt->push_back('\x01');
    *txt += std::to_string(httpPort);
    return txt->size() <= kMaxTXTEntry;
}

// ---- file service ----

void FileServerService::EventTypeRelease(MdnsRef ref, MdnsStatus status) {
    BonjourService::EventTypeRelease(ref, status);
    const BonjourUpdateState last = mBonjourServices->GetLastDeregisterState();
    // Only the states that withdraw the file server on purpose are logged, and only if the name
    // had been announced. Other releases stay silent.
    if (mAnnounced && (last == eBonjourUpdate_StopFileServer || last == eBonjourUpdate_BonjourFileDisable ||
                       last == eBonjourUpdate_ShutdownFileServer || last == eBonjourUpdate_RenameServer)) {
        LogReleased("File Server", *this, last);
    }
    // Cleared on each release, so a second one logs nothing until a new registration is confirmed.
    mAnnounced = false;
}

void FileServerService::EventTypeRegistered(MdnsRef ref, MdnsStatus status) {
    LogRegistered("File Server", *this, ref, status);
}

void FileServerService::EventTypeNameCollision(MdnsRef ref, MdnsStatus status) {
    QVLOG(Bonjour, Info,
          "The Quorvant File service '%s' failed to register as a Bonjour service because another service has "
          "registered with that name.  Will try again with a modified name.\n",
          mRegistrationName.c_str());
    // The base handler comes after the log line, so the line shows the name that collided.
    BonjourService::EventTypeNameCollision(ref, status);
}

// Creates one service under the server's name, hands it to the list and then registers it.
void BonjourFileServer::Register(BonjourUpdateState state) {
    mLastRegisterState = state;
    auto service = std::make_unique<FileServerService>(this);
    service->mServiceName = bonjour_facts::ServerNameUTF8();
    service->SetRegistrationName();
    // CreateRegistration is given no port, so the port is stored in the registrar before
    // RegisterService is called.
    mInPort = bonjour_facts::AFPPort();
    // The raw pointer is taken before the move, which empties `service`. The list owns the object
    // from then on, and the object keeps its address when the list grows.
    BonjourService* added = service.get();
    mBonjourServiceList.push_back(std::move(service));
    RegisterService(added);
}

void BonjourFileServer::RegisterService(BonjourService* service) {
    // The registration gets the service itself and the address of its ref, so the service must
    // stay alive until that ref has been released.
    CreateRegistration(service->mRegistrationName, kFileServiceType, service->mTXTRecord, service,
                       &service->mRegistrationRef);
}

void BonjourFileServer::Deregister(BonjourUpdateState state) { ReleaseAndDestroyAll(state); }

void BonjourFileServer::LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                               const std::string& txt) {
    *text += "\tQVNTServer::LogBonjourRegistration()\n";
    BonjourServices::LogBonjourRegistration(text, name, type, txt);
    *text += "\t\t\t'" + txt + "'\n";
}

// ---- print-server service ----

void PrintServerService::EventTypeRelease(MdnsRef ref, MdnsStatus status) {
    BonjourService::EventTypeRelease(ref, status);
    const BonjourUpdateState last = mBonjourServices->GetLastDeregisterState();
    // Same rule as for the file server, with the print server's own stop, disable and shutdown
    // states. A rename of the server applies to both.
    if (mAnnounced && (last == eBonjourUpdate_StopPrintServer || last == eBonjourUpdate_BonjourPrintDisable ||
                       last == eBonjourUpdate_ShutdownPrintServer || last == eBonjourUpdate_RenameServer)) {
        LogReleased("Print Server", *this, last);
    }
    mAnnounced = false;
}

void PrintServerService::EventTypeRegistered(MdnsRef ref, MdnsStatus status) {
    LogRegistered("Print Server", *this, ref, status);
}

void PrintServerService::EventTypeNameCollision(MdnsRef ref, MdnsStatus status) {
    QVLOG(Bonjour, Info,
          "The Quorvant Printer service '%s' failed to register as a Bonjour service because another service has "
          "registered with that name.  Will try again with a modified name.\n",
          mRegistrationName.c_str());
    BonjourService::EventTypeNameCollision(ref, status);
}

void BonjourPrintServer::Register(BonjourUpdateState state) {
    mLastRegisterState = state;
    auto service = std::make_unique<PrintServerService>(this);
    service->mServiceName = bonjour_facts::ServerNameUTF8();
    service->SetRegistrationName();
    WORD port = bonjour_facts::ConfiguredHTTPPort();
    // Zero stands for a port that is unset, unreadable or out of range. Falling back to the
    // default keeps port 0 from being advertised.
    if (port == 0) {
        ASSERT_LOG(port != 0);
        port = kDefaultHTTPDiscoveryPort;
    }
    mInPort = port;
    // If the text does not fit, the function returns before the service enters the list, so the
    // unique pointer destroys it and nothing is registered.
    if (!BuildPrintServerTXT(service->mServiceName, port, &service->mTXTRecord)) {
        QVLOG(Bonjour, Warn,
              "The Quorvant Printer service '%s' is not advertised with Bonjour: its name does not fit a TXT "
              "string.\n",
              service->mServiceName.c_str());
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                              "The Quorvant Printer service '%s' is not advertised with Bonjour: its name is too long.",
                              service->mServiceName.c_str());
        return;
    }
    BonjourService* added = service.get();
    mBonjourServiceList.push_back(std::move(service));
    RegisterService(added);
}

void BonjourPrintServer::RegisterService(BonjourService* service) {
    CreateRegistration(service->mRegistrationName, kPrintServerServiceType, service->mTXTRecord, service,
                       &service->mRegistrationRef);
}

void BonjourPrintServer::Deregister(BonjourUpdateState state) { ReleaseAndDestroyAll(state); }

void BonjourPrintServer::LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                                const std::string& txt) {
    *text += "\tQVNTPrinters::LogBonjourRegistration()\n";
    BonjourServices::LogBonjourRegistration(text, name, type, txt);
    std::size_t start = 0;
    // Splits the text at the separator byte, so a record for "Mill" and 8081 prints 'Mill' and
    // '8081'. After the last part `start` is one past the size, which ends the loop. Allowing
    // equality means an empty text still prints one empty part.
    while (start <= txt.size()) {
        std::size_t end = txt.find('\x01', start);
        if (end == std::string::npos) {
            end = txt.size();
        }
        *text += "\t\t\t'" + txt.substr(start, end - start) + "'\n";
        start = end + 1;
    }
}

// ---- printers ----

bool BonjourPrinterService::ReadRegistryValues(std::vector<std::u16string>* list) const {
    // The definition is looked up by the queue's own name, since mRegistrationName may carry a
    // collision number that the settings do not know as a queue.
    return bonjour_facts::ReadQueueDefinition(mServiceName, list);
}

bool BonjourPrinterService::WriteRegistryValues(const std::vector<std::u16string>& list) const {
    return bonjour_facts::WriteQueueDefinition(mServiceName, list);
}

// Starts from the queue's own name and replaces it with the stored collision name if that still
// fits. A printer that was renamed because of a collision so keeps its name at later
// registrations. mServiceName must be set beforehand.
void BonjourPrinterService::SetRegistrationNameFromRegistry() {
    mRegistrationName = mServiceName;
    std::vector<std::u16string> list;
    if (!ReadRegistryValues(&list)) {
        ASSERT_LOG(!"the queue's definition could not be read");
        return;
    }
    const WString key = kBonjourNameKey;
    auto entry = list.begin();
    // A starts-with test: an entry shorter than the key simply compares unequal.
    while (entry != list.end() && entry->compare(0, key.size(), key) != 0) {
        ++entry;
    }
    if (entry == list.end()) {
        return;
    }
    // The name is copied out before the erase, which destroys the string and makes the iterator
    // invalid.
    const std::string stored = Utf16ToUtf8(WStringView(*entry).substr(key.size()));
    list.erase(entry);
    if (IsValidStoredPrinterName(stored, mServiceName)) {
        QVLOG(Bonjour, Info,
              "\t\tBonjourPrinter::SetRegistrationNameFromRegistry() Bonjour Printer Service name(collision name) from "
              "registry '%s' will be used to register queue '%s'\n",
              stored.c_str(), mServiceName.c_str());
        // The shortened list is not written back on this path, so the stored entry stays for the
        // next registration.
        mRegistrationName = stored;
        return;
    }
    QVLOG(Bonjour, Info,
          "\t\tBonjourPrinter::SetRegistrationNameFromRegistry() Bonjour Printer Service name(collision name) from "
          "registry '%s' is no longer valid... will NOT be used to register queue '%s'\n",
          stored.c_str(), mServiceName.c_str());
    // Every stale entry goes, not only the first.
    std::erase_if(list, [&key](const std::u16string& item) { return item.compare(0, key.size(), key) == 0; });
    WriteRegistryValues(list);
}

void BonjourPrinterService::EventTypeRegistered(MdnsRef, MdnsStatus status) {
    ASSERT_LOG(status == kMdnsNoErr);
    QVLOG(Bonjour, Info, "\t\tBonjour Printer '%s' registered as '%s' on the Bonjour network.\n",
          mServiceName.c_str(), mRegistrationName.c_str());
    // Without a collision the name in use is the queue's own or the one already stored, so there
    // is nothing to save.
    if (mCollisionCount == 0) {
        return;
    }
    std::vector<std::u16string> list;
    if (!ReadRegistryValues(&list)) {
        // Writing back a list that holds only the name would erase the
        // queue's definition.
        QVLOG(Bonjour, Warn,
              "\t\tBonjour Printer '%s': its definition could not be read, the name '%s' is not stored\n",
              mServiceName.c_str(), mRegistrationName.c_str());
        return;
    }
    const WString key = kBonjourNameKey;
    // Earlier names are removed before the new one is added, which leaves exactly one entry in the
    // definition. SetRegistrationNameFromRegistry looks at the first match only.
    std::erase_if(list, [&key](const std::u16string& item) { return item.compare(0, key.size(), key) == 0; });
    list.push_back(key + Utf8ToUtf16(mRegistrationName));
    WriteRegistryValues(list);
}

void BonjourPrinterService::EventTypeNameCollision(MdnsRef ref, MdnsStatus status) {
    QVLOG(Bonjour, Info,
          "The Bonjour Printer '%s' failed to register as a Bonjour service because another service has registered "
          "with that name.  Will try again with a modified name.\n",
          mRegistrationName.c_str());
    // The placeholders of the collided name go with it.
    BonjourServices::ReleaseRegistration(&mIPPRef, false);
    BonjourServices::ReleaseRegistration(&mPDLRef, false);
    BonjourService::EventTypeNameCollision(ref, status);
}

// Releases the printer's registration and both of its placeholders. Anything that drops a printer
// service has to come through here, or the placeholders would be left to other code.
void BonjourPrinterService::ReleaseAll() {
    BonjourServices::ReleaseRegistration(&mRegistrationRef);
    BonjourServices::ReleaseRegistration(&mIPPRef);
    BonjourServices::ReleaseRegistration(&mPDLRef);
}

// Builds a service for the queue and adds it to the list but does not register it, which is left
// to the caller. The returned pointer is owned by the list. It is null for a missing queue, one
// that may not be published, or a name too long for the TXT record.
BonjourPrinterService* BonjourPrinters::CreatePrinterService(vessik_queue* queue) {
    if (queue == nullptr || !queue->IsPublishableOverBonjour()) {
        return nullptr;
    }
    auto service = std::make_unique<BonjourPrinterService>(this);
    queue->GetNameUTF8(&service->mServiceName);
    const QueueDocumentFacts facts = queue->GetDocumentFacts();
    const std::string note =
        GetBonjourNoteText(bonjour_facts::FirstIPv4Text(), bonjour_facts::LPRPort(), service->mServiceName);
    if (!BuildPrinterTXTRecord(service->mServiceName, note, GetBonjourProductText(facts),
                               GetBonjourPrinterTypeText(facts), &service->mTXTRecord)) {
        QVLOG(Bonjour, Warn,
              "The Bonjour Printer '%s' is not advertised: its name does not fit the printer's TXT record.\n",
              service->mServiceName.c_str());
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                              "The Bonjour Printer '%s' is not advertised with Bonjour: its name is too long.",
                              service->mServiceName.c_str());
        return nullptr;
    }
    // This reads the definition through mServiceName, so it must follow GetNameUTF8.
    service->SetRegistrationNameFromRegistry();
    BonjourPrinterService* added = service.get();
    mBonjourServiceList.push_back(std::move(service));
    return added;
}

// Works in two passes: every publishable queue is listed first, then the whole list is registered.
// Services still listed from an earlier call would be registered again, so the list should be
// empty on entry.
void BonjourPrinters::Register(BonjourUpdateState state) {
    mLastRegisterState = state;
    vessik_queue::AddAllQueuesToBonjourPrinters([this](vessik_queue* queue) { CreatePrinterService(queue); });
    mInPort = bonjour_facts::LPRPort();
    for (const std::unique_ptr<BonjourService>& service : mBonjourServiceList) {
        RegisterService(service.get());
    }
}

void BonjourPrinters::RegisterService(BonjourService* service) {
    // The cast relies on CreatePrinterService being what fills this list, with printer services
    // only.
    auto* printer = static_cast<BonjourPrinterService*>(service);
    mInPort = bonjour_facts::LPRPort();
    // If the printer's own registration fails, no placeholders are made, as they would hold a name
    // under which no printer is offered.
    if (CreateRegistration(printer->mRegistrationName, kPrinterServiceType, printer->mTXTRecord, printer,
                           &printer->mRegistrationRef) != kMdnsNoErr) {
        return;
    }
    CreateNoSuchServiceRegistration(printer->mRegistrationName, kIPPServiceType, &printer->mIPPRef);
    CreateNoSuchServiceRegistration(printer->mRegistrationName, kPDLServiceType, &printer->mPDLRef);
}

void BonjourPrinters::RemoveService(const std::string& queueName) {
    for (auto it = mBonjourServiceList.begin(); it != mBonjourServiceList.end(); ++it) {
        if ((*it)->mServiceName == queueName) {
            // The refs are released before the erase because the registration was given a pointer
            // to this service. The erase invalidates the iterator, hence the return straight after
            // it.
            static_cast<BonjourPrinterService*>(it->get())->ReleaseAll();
            mBonjourServiceList.erase(it);
            return;
        }
    }
}

// Brings one queue up to date by dropping its old service and building a new one, so the note,
// product, type and stored name are all read again. Removal stops after the first half and adding
// needs only the second.
void BonjourPrinters::UpdateQueue(BonjourUpdateState state, vessik_queue* queue, const char* oldQueueName) {
    if (queue == nullptr) {
        return;
    }
    std::string name;
    queue->GetNameUTF8(&name);
    switch (state) {
    case eBonjourUpdate_ModifyPrintQueue: RemoveService(name); break;
    case eBonjourUpdate_RemovePrintQueue: RemoveService(name); return;
    case eBonjourUpdate_RenamePrintQueue:
        // The service is still listed under the old name, while `name` already holds the new one
        // and would find nothing.
        if (oldQueueName != nullptr) {
            RemoveService(oldQueueName);
        }
        break;
    case eBonjourUpdate_AddPrintQueue: break;
    default: return;
    }
    mInPort = bonjour_facts::LPRPort();
    // A queue that may no longer be published yields null here, so after a change it simply stays
    // withdrawn.
    if (BonjourPrinterService* service = CreatePrinterService(queue)) {
        RegisterService(service);
    }
}

void BonjourPrinters::Deregister(BonjourUpdateState state) {
    // With nothing listed the last deregister state is left as it was.
    if (mBonjourServiceList.empty()) {
        return;
    }
    // The reason is recorded before the first release, so it is already in place when the releases
    // are handled.
    mLastDeregisterState = state;
    for (const std::unique_ptr<BonjourService>& service : mBonjourServiceList) {
        static_cast<BonjourPrinterService*>(service.get())->ReleaseAll();
    }
    BonjourServices::Deregister(state);
}

void BonjourPrinters::LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                             const std::string& txt) {
    *text += "\tBonjourPrinters::LogBonjourRegistration()\n";
    BonjourServices::LogBonjourRegistration(text, name, type, txt);
    std::size_t at = 0;
    while (at < txt.size()) {
        // The cast to unsigned matters for entries above 127 bytes, whose length would otherwise
        // turn negative where char is signed.
        const std::size_t length = static_cast<unsigned char>(txt[at]);
        // An entry that claims more bytes than are left ends the walk, which keeps a damaged
        // record from being read past its end.
        if (at + 1 + length > txt.size()) {
            break;
        }
        const std::string entry = txt.substr(at + 1, length);
        // "txtvers=1" prints as txtvers = '1'. An entry without an equals sign prints whole as the
        // key with an empty value, because substr with npos takes everything.
        const std::size_t equals = entry.find('=');
        *text += "\t\t\t" + entry.substr(0, equals) + " = '" +
                 (equals == std::string::npos ? std::string() : entry.substr(equals + 1)) + "'\n";
        // Skips the length byte and the entry: from 0, the nine characters of "txtvers=1" lead to
        // 10.
        at += 1 + length;
    }
}
