// AMF0 values: the typed tree, its decoder, encoder and rendering.
#ifndef VORN_AMF_H
#define VORN_AMF_H

#endif  // VORN_AMF_H
