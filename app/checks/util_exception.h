#pragma once

#include <exception>
#include <string>

namespace Tqmr::Util {

/// The command runner's failure: a message and a code (always 0 from the runner).
class CUtilException : public std::exception {
public:
    explicit CUtilException(std::string message, int code = 0);
    ~CUtilException() override;

    const char* what() const noexcept override;
    const std::string& GetMessage() const { return m_message; }
    int GetCode() const { return m_code; }

private:
    std::string m_message;
    int m_code;
};

}  // namespace Tqmr::Util
