#pragma once

#include <string>

class QString;

namespace Vireo::Res {

/// The wizard's string table: the text of string `id` in UTF-8, exactly as the program shows it
/// ("\n" is a line break). An unknown number gives an empty text, as a missing string resource
/// did.
std::string LoadString(unsigned id);

/// The same text as a QString, for the widgets.
QString LoadQString(unsigned id);

}  // namespace Vireo::Res
