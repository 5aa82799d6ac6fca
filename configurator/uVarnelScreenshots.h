// Pictures of the configurator for its documentation: the Settings page,
// the Advanced page and the service dialog, rendered without a screen (the
// offscreen platform serves) and written as PNG files.
//
// Window thread; needs a QApplication.
#pragma once

#include <string>

// Shows the main window, waits until its stores are loaded (at most
// AWaitMs), writes "<dir>/configurator-settings.png",
// "configurator-advanced.png" and "configurator-service.png", closes the
// windows and returns 0; 1 when a file cannot be written. Message boxes
// are written to standard error instead of being shown.
int WriteScreenshots(const std::string &ADir, int AWaitMs = 60000);
