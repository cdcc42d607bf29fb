// The five registrars of the process, one of each family, made on first
// use and kept for the whole run (responder events may still arrive while
// the process ends).
#pragma once

#include "Service/discovery/bonjour/bonjour_file_print.h"
#include "Service/discovery/bonjour/bonjour_http.h"
#include "Service/discovery/bonjour/bonjour_tm.h"

BonjourFileServer& FileRegistrar();
BonjourPrintServer& PrintServerRegistrar();
BonjourPrinters& PrintersRegistrar();
CBonjourHTTPPrinterServer& HTTPRegistrar();
CBonjourTMRegistrar& TimeMachineRegistrar();
