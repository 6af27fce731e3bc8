// The one translation unit that holds stb_image's implementation, used with
// its default settings (no flipping, no unpremultiplication). stb_image
// decodes every format other than PNG and OpenEXR.

#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
