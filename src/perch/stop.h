#pragma once
// Stopping a perch: soft stop, end of its recorded poll process, removal of its registry row.

#include <string>

namespace vyk {

// Clears the perch's markers (`clear_perch_markers`), kills its recorded process when that is
// alive and passes the pid guard, and removes its registry row. The record and spool stay.
// False when the perch has neither a directory nor a registry row: there is nothing to stop.
bool stop_perch(const std::string& id);

}  // namespace vyk
