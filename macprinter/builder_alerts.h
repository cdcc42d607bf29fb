// The builder's alerts in a terminal: messages on standard output, the
// confirmation and the widget question as yes/no questions on standard
// input. Graphical dialogs are not built.
#pragma once

#include <string>

// Prints the alert's message and informative text.
void ShowTerminalAlert(const std::string& message, const std::string& informative);

// Asks a yes/no question; true only for an answer starting with "y".
bool AskTerminalQuestion(const std::string& message, const std::string& informative);
