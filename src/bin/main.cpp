/*
 * Entry point: passes argc and argv to bin_main and returns its exit status.
 */
#include "app/main.hpp"

int main(int argc, char** argv) { return zurno::cli::bin_main(argc, argv); }
