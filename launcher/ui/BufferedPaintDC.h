#pragma once
// A drawing context that collects the drawing of one paint request in an
// off-screen bitmap of the target's clip box and copies it to the target when
// it ends, so a control that paints in layers does not flicker. Drawing uses
// the target's coordinates. On a printer, or when no bitmap can be made, it
// draws straight into the target.

#include "framework/Dc.h"
#include "framework/Gdi.h"

class BufferedPaintDC : public CDC {
public:
    explicit BufferedPaintDC(CDC* target);
    ~BufferedPaintDC() override;

    // Client rectangle -> device coordinates of this context, for clip regions.
    RECT ToDevice(const RECT& logical) const;

private:
    CBitmap m_bitmap;
    CSelection m_bitmapSelected;  // of m_bitmap into this context
    CDC* m_pTarget;
    RECT m_rect{};
    bool m_bMemory = false;
};
