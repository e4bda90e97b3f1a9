// The studio harness of the shell tests (a real App driven by headless
// frames), compiled into this program as well.
#include "tests/shell/studio_fixture.cpp"
#include "tests/shell/ui_driver.cpp"
