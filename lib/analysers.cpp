#include "analysers.h"

// AMF analyser ----------------------------------------------------------
int Analysers::analyseAMF() { return 0; }
// end AMF analyser

// RelAccX analyser ------------------------------------------------------
int Analysers::analyseRAX(int, char**) { return 0; }
// end RelAccX analyser
