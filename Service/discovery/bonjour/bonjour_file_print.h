// The AFP file service ("_afpovertcp._tcp."), the print server's own
// discovery service ("_qvntprinting._tcp.") and one LPR printer
// ("_printer._tcp.", with no-such-service records for "_ipp._tcp." and
// "_pdl-datastream._tcp.") per publishable print queue.
//
// A printer renamed after a name collision keeps that name in its queue's
// definition as "BonjourName=<name>", and registers under it again after a
// restart while the name still belongs to the queue.
#pragma once

#include "Service/discovery/bonjour/bonjour_services.h"

#include <string>
#include <vector>

class FileServerService final : public BonjourService {
public:
    using BonjourService::BonjourService;
    void EventTypeRelease(MdnsRef ref, MdnsStatus status) override;
    void EventTypeRegistered(MdnsRef ref, MdnsStatus status) override;
    void EventTypeNameCollision(MdnsRef ref, MdnsStatus status) override;
};

class PrintServerService final : public BonjourService {
public:
    using BonjourService::BonjourService;
    void EventTypeRelease(MdnsRef ref, MdnsStatus status) override;
    void EventTypeRegistered(MdnsRef ref, MdnsStatus status) override;
    void EventTypeNameCollision(MdnsRef ref, MdnsStatus status) override;
};

class BonjourPrinterService final : public BonjourService {
public:
    using BonjourService::BonjourService;
    void SetRegistrationName() override { SetRegistrationNameFromRegistry(); }
    void SetRegistrationNameFromRegistry();
    void EventTypeRegistered(MdnsRef ref, MdnsStatus status) override;
    void EventTypeNameCollision(MdnsRef ref, MdnsStatus status) override;

    bool ReadRegistryValues(std::vector<std::u16string>* list) const;
    bool WriteRegistryValues(const std::vector<std::u16string>& list) const;
    void ReleaseAll();

    MdnsRef mIPPRef = nullptr;
    MdnsRef mPDLRef = nullptr;
};

class BonjourFileServer final : public BonjourServices {
public:
    void Register(BonjourUpdateState state) override;
    void RegisterService(BonjourService* service) override;
    void Deregister(BonjourUpdateState state) override;
    void LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                const std::string& txt) override;
};

class BonjourPrintServer final : public BonjourServices {
public:
    void Register(BonjourUpdateState state) override;
    void RegisterService(BonjourService* service) override;
    void Deregister(BonjourUpdateState state) override;
    void LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                const std::string& txt) override;
};

class BonjourPrinters final : public BonjourServices {
public:
    BonjourPrinters() { mRegistrationFlags = kMdnsFlag_PreformattedTXT; }
    void Register(BonjourUpdateState state) override;
    void RegisterService(BonjourService* service) override;
    void Deregister(BonjourUpdateState state) override;
    void LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                const std::string& txt) override;
    // A printer for the queue when it is publishable (appended, not yet
    // registered); null otherwise, or when its TXT record cannot hold it.
    BonjourPrinterService* CreatePrinterService(vessik_queue* queue);
    void UpdateQueue(BonjourUpdateState state, vessik_queue* queue, const char* oldQueueName);

private:
    void RemoveService(const std::string& queueName);
};

// The printer TXT record: txtvers, qtotal, rp, note, product (only with a
// product) and ty, each length-prefixed. "product=" and "ty=" are cut at a
// UTF-8 character boundary to fit an entry (255 bytes) and the record (511
// bytes); false when "rp=" or "note=" cannot fit whole.
bool BuildPrinterTXTRecord(const std::string& queueName, const std::string& note, const std::string& product,
                           const std::string& printerType, std::string* record);
// A stored collision name still belongs to the queue: the queue's name
// (any letter case), "(", decimal digits (maybe none) and ")" at the end.
bool IsValidStoredPrinterName(const std::string& storedName, const std::string& queueName);
// The print-server TXT string: server name, byte 1, HTTP port; false when
// it would not fit one string (255 bytes).
bool BuildPrintServerTXT(const std::string& serverName, WORD httpPort, std::string* txt);
