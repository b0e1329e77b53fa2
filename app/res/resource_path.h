#pragma once

class QString;

namespace Vireo::Res {

// The pictures live in the program's Qt resources under the numbers the windows use. Each call
// makes sure the resources of the static library are registered first, so a program that links
// app_gui never needs to know about them.

/// ":/vireo/gif/<id>.gif", the GIF picture of that number.
QString GifPath(unsigned id);
/// ":/vireo/bmp/<id>.bmp", the bitmap of that number (button faces, the sharing bar's shape).
QString BitmapPath(unsigned id);
/// ":/vireo/icon/<id>.png", the program icon.
QString IconPath(unsigned id);

}  // namespace Vireo::Res
