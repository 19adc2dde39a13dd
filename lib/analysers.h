// The analysers' work, behind their entry points in analysers/.
#ifndef VORN_ANALYSERS_H
#define VORN_ANALYSERS_H
#pragma GCC visibility push(default)

namespace Analysers {
// Reads all of standard input as AMF0, writes its rendering to standard
// error followed by an empty line. Returns the exit status: always 0.
int analyseAMF();
// The same for AMF3: writes what AMF::parse3 of standard input prints,
// then an empty line, to standard error. Returns 0.
int analyseAMF3();
// Prints the structured record page named by argv[1] to standard output.
// Returns the exit status: 1 when the name is missing, else 0.
int analyseRAX(int argc, char** argv);
}  // namespace Analysers

#pragma GCC visibility pop
#endif  // VORN_ANALYSERS_H
