// Lumarek: interactive spectral path tracer and look-development tool.

#include "main/app.h"

int main(int argc, char** argv) { return test::main(argc, argv); }
