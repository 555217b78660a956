/*
 * Passes the command line unchanged to transcribe_cli_main, whose return value becomes the exit
 * status.
 */
#include "file_transcribe/transcribe_cli.hpp"

int main(int argc, char** argv) { return loquanta::file_transcribe::transcribe_cli_main(argc, argv); }
