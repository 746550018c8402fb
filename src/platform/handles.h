#pragma once
// Opaque handles of the drawing layer. They are pointer-width values that name an object owned by
// the layer; they are never dereferenced by callers. A handle value is never reused, so a stale
// handle (of a deleted object) is recognised and refused instead of reaching a new object.

namespace platform {

struct DeviceContextObject;
struct BitmapObject;
struct PixelSection;

using DcHandle = DeviceContextObject*;
using BitmapHandle = BitmapObject*;

}  // namespace platform
