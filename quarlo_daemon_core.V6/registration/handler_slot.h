// HandlerSlot: what a row of every handler table (commands, signals,
// sockets, reapers, pipes) holds of its handler. The handler is a plain
// function, or (is_cpp) a member function of service; the row owns both
// descriptions, that of what is registered (the command, signal, stream,
// reaper or pipe) and that of the handler; data_ptr is the handler data
// slot (handler_data.h). Each table's row adds its own key and extras, and
// every registration fills the slot through fill().
#pragma once

#include <cstdlib>

#include "quarlo_daemon_core.V6/registration/descriptions.h"
#include "quarlo_daemon_core.V6/registration/handler_types.h"

namespace quarlo {

template <typename Handler, typename HandlerCpp>
struct HandlerSlot {
  Handler handler = nullptr;
  HandlerCpp handlercpp = nullptr;
  bool is_cpp = false;
  Service* service = nullptr;
  char* descrip = nullptr;
  char* handler_descrip = nullptr;
  void* data_ptr = nullptr;

  // The one registration path: the handler and copies of its descriptions
  // from the registration's arguments, with empty handler data.
  void fill(Handler plain, HandlerCpp member, bool cpp, Service* owner, const char* description,
            const char* handler_description) {
    handler = plain;
    handlercpp = member;
    is_cpp = cpp;
    service = owner;
    data_ptr = nullptr;
    assign_description(descrip, description);
    assign_description(handler_descrip, handler_description);
  }
};

}  // namespace quarlo
