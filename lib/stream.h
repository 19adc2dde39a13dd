// Stream names, the suite's configuration of streams and the start of a
// stream's input program.
//
// The suite's controller publishes its configuration as one QXMI object in
// the shared page "VrnConf", written while it holds the named lock
// "/VrnConfLock": the member "streams" maps base stream names to their
// configuration objects, and "capabilities" -> "inputs" lists the installed
// input programs with their source patterns and parameters. Every reader
// here opens the page and the lock per call, holds the lock only while it
// reads the page, and reads the page in place without trusting any length
// it declares. A running input holds the named lock "/VrnInpt" followed by
// its stream name.
//
// A stream name is a base name and an optional variant: the text before the
// first "+" or space, and the text after it. Configuration is looked up by
// the base name; the input lock and the input's command line use the whole
// name.
//
// No function keeps state between calls, so any thread may call them; the
// named locks serialise the readers of the page across threads and
// processes alike. startInput forks (or, without forkFirst, replaces the
// calling process), so its caller must be ready for that.
#ifndef VORN_STREAM_H
#define VORN_STREAM_H
#include <string>

#include "json.h"

namespace Util {

// Longest stream name (in bytes) that is configured or started.
constexpr size_t streamNameLimit = 100;

// Makes streamname a valid stream name, in place. With a "+" or a space,
// the text before the first one is cleaned as below, the text after it is
// cut at its first "?", and the two are joined with "+". Without either,
// the name is cut at its last "?"; the text before that "?" keeps only the
// ASCII letters, digits, "_" and "." (case kept), while a name without "?"
// keeps only those and turns letters to lower case. Linear in the name's
// length; the empty name stays empty.
void sanitizeName(std::string& streamname);

// The configuration object of the stream (looked up by its sanitized base
// name) from the page "VrnConf", decoded into a JSON value. A null value
// when the name is longer than streamNameLimit (FAIL "Stream opening
// denied: %s is longer than 100 characters (%lu).") or when the page is
// missing, unreadable or does not configure the stream (MEDIUM "Stream %s
// not configured"). Does not wait for a missing page.
JSON::Value getStreamConfig(std::string streamname);

// The name of the stream's input lock: "/VrnInpt" followed by streamname
// (up to its first NUL), cut to 199 bytes. An input holds it while it runs.
std::string inputLockName(const std::string& streamname);

// Whether some process holds the input lock of the stream, i.e. whether its
// input runs. streamname is used as given (not sanitized). A lock that
// does not exist, or whose holder died, means not alive; a lock held by the
// calling thread itself means alive. Never waits and never creates the
// lock.
bool streamAlive(std::string& streamname);

// Makes sure the stream's input runs, starting it when it does not.
// streamname is sanitized first. filename is the source; when empty, the
// stream's configured "source" is used. The input is the one of the
// configuration's inputs whose "source_match" pattern fits the source and
// whose "priority" is highest (the first of equal ones); its program is
// Util::getMyPath() + "VornIn" + its name, started with execvp and the
// arguments: the program, "-s", the stream name, the source, then
// "--debug" and the print level when that is not 3 and no parameter gives
// "--debug", then each parameter's option text and value, ordered by
// option text. Every argument is one argv entry; nothing passes through a
// shell. The input's standard input and output are /dev/null; its
// standard error is the caller's.
//
// Returns true at once when the input already runs (MEDIUM "Stream %s
// already active; continuing"). Returns false, logging why, when the name
// is too long, when the page does not come into existence within about
// 9 s or holds no data, when the stream is neither configured nor given a
// source, when no input fits, when a required parameter is missing, or
// when the fork fails. An input whose name holds a "/" is never chosen, so
// that the page cannot name a program outside this folder.
//
// With forkFirst the input runs in a child that is not reaped here (its
// exit status is the caller's to collect); after starting it, waits up to
// 9.75 s for the input to take its lock and returns whether it did. A
// child that cannot execute the program logs FAIL and ends with status 42.
// Without forkFirst the calling process itself becomes the input and this
// call does not return on success; a failed exec ends the calling process
// with status 42, without exit handlers.
//
// Holds "/VrnConfLock" only while it reads the page; posts it on every
// return and before forking.
bool startInput(std::string streamname, std::string filename = "", bool forkFirst = true);

}  // namespace Util

#endif  // VORN_STREAM_H
