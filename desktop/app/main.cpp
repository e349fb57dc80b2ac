/*
 * Runs desktop_main under run_main, whose result becomes the exit code.
 */
#include "desktop/app/desktop_app.h"
#include "support/base/run_main.h"

int main(int argc, char** argv) { return support::run_main(argc, argv, hesk::app::desktop_main); }
