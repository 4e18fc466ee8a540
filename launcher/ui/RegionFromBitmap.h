#pragma once
// Window outlines from pictures.

#include <windows.h>

// The region of the pixels of picture whose colour differs from colourKey
// (keepOthers non-zero) or equals it (keepOthers 0), built from one-pixel-high
// runs. The caller owns the region. Null when picture is null or the working
// copy cannot be made; the picture must not be selected into a drawing
// context during the call.
HRGN RegionFromBitmap(HBITMAP picture, COLORREF colourKey, BOOL keepOthers);
