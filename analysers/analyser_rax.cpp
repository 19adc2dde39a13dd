/*
 * Hands the command line to analyseRAX and exits with its result.
 */
#include "analysers.h"

int main(int argc, char** argv) { return Analysers::analyseRAX(argc, argv); }
