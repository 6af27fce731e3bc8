#include "kernel_host.h"
