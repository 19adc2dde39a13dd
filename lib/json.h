// Dynamic JSON values, their text forms and the lenient reader.
#ifndef VORN_JSON_H
#define VORN_JSON_H

#endif  // VORN_JSON_H
