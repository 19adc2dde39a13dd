// The analysers' work, behind their entry points.
#ifndef VORN_ANALYSERS_H
#define VORN_ANALYSERS_H

#endif  // VORN_ANALYSERS_H
