#include "app/launcher.h"
#include "shell/shell.h"

int main(int argc, char** argv) { return orvex::launcherMain(argc, argv, orvex::runWindowShell); }
