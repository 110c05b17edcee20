/*
 * Starts the settings app with the embedded assets and returns its result.
 */
#include "dataplane/ui/app.h"

int main() { return quornell::ui::runSettingsApp(quornell::ui::embeddedAssets()); }
