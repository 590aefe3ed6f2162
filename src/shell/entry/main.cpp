// The program's main function, shared by the shipped executable and its test build.
#include "shell/gtk_shell.hpp"

int main(int argc, char** argv) { return cvw::shell::shell_main(argc, argv, CVW_TEST_BUILD != 0); }
