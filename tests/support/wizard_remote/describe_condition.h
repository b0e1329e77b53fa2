#pragma once

#include <optional>
#include <string>

class QJsonObject;
class QJsonValue;

namespace Vireo::Test {

/// One test on a top-level member of the wizard's description: "KEY=VALUE" holds when the
/// member's text is VALUE, "KEY!=VALUE" when the member is there and its text is not VALUE.
/// Strings compare as their text, booleans as "true"/"false", whole numbers without a fraction,
/// arrays and objects as compact JSON.
class CDescribeCondition final {
public:
    /// Nothing when `text` has no '=' or an empty key.
    static std::optional<CDescribeCondition> Parse(const std::string& text);
    bool Holds(const QJsonObject& description) const;
    /// The text a member is compared as.
    static std::string ValueText(const QJsonValue& value);

private:
    CDescribeCondition(std::string key, std::string value, bool negated);

    std::string m_key;
    std::string m_value;
    bool m_negated = false;
};

}  // namespace Vireo::Test
