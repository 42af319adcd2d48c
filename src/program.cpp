#include "main.h"

int main(int argc, char** argv) { return orvex::launcherMain(argc, argv); }
