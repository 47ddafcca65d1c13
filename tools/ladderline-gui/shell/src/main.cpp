/*
 * Entry point that hands the command line to run, which never returns.
 */
#include "run.hpp"

int main(int argc, char** argv) { ladderline_gui::run(argc, argv); }
