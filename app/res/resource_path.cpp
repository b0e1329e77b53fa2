#include "resource_path.h"

#include <QString>
#include <QtGlobal>

// Q_INIT_RESOURCE must run outside any namespace. Calling it also makes the linker keep the
// compiled resources, which a static library would otherwise drop as unreferenced.
static void InitVireoResources() { Q_INIT_RESOURCE(vireo_res); }

namespace Vireo::Res {

namespace {

QString PathOf(const char* kind, unsigned id, const char* suffix) {
    static const bool registered = (InitVireoResources(), true);
    (void)registered;
    return QStringLiteral(":/vireo/%1/%2.%3")
        .arg(QLatin1String(kind))
        .arg(id)
        .arg(QLatin1String(suffix));
}

}  // namespace

QString GifPath(unsigned id) { return PathOf("gif", id, "gif"); }
QString BitmapPath(unsigned id) { return PathOf("bmp", id, "bmp"); }
QString IconPath(unsigned id) { return PathOf("icon", id, "png"); }

}  // namespace Vireo::Res
