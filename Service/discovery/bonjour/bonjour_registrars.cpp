// The process's registrars.
#include "Service/discovery/bonjour/bonjour_registrars.h"

namespace {

template <typename Registrar>
Registrar& Leaked() {
    static auto* sRegistrar = new Registrar();
    return *sRegistrar;
}

}  // namespace

BonjourFileServer& FileRegistrar() { return Leaked<BonjourFileServer>(); }
BonjourPrintServer& PrintServerRegistrar() { return Leaked<BonjourPrintServer>(); }
BonjourPrinters& PrintersRegistrar() { return Leaked<BonjourPrinters>(); }
CBonjourHTTPPrinterServer& HTTPRegistrar() { return Leaked<CBonjourHTTPPrinterServer>(); }
CBonjourTMRegistrar& TimeMachineRegistrar() { return Leaked<CBonjourTMRegistrar>(); }
