/*
 * Throws FatalStop carrying both strings; its what() reads "message: cause".
 */
#include "sys/fatal.h"

namespace vyk {

void fatal_stop(std::string_view message, std::string_view cause) {
    throw FatalStop(std::string(message), std::string(cause));
}

}  // namespace vyk
