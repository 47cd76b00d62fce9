#pragma once

#include <mosquitto.h>

#include "platform/error.hpp"

namespace platform::mqtt::detail {

// The libmosquitto functions a session calls. The library is opened on the first session rather than
// linked: a relay without the uplink never maps it, nor the TLS libraries it brings. The pointers keep
// the header's own types, so every call is checked against the library's declarations.
struct Library {
    decltype(&mosquitto_lib_init) libInit;
    decltype(&mosquitto_new) newSession;
    decltype(&mosquitto_destroy) destroy;
    decltype(&mosquitto_int_option) intOption;
    decltype(&mosquitto_connect_callback_set) connectCallbackSet;
    decltype(&mosquitto_publish_callback_set) publishCallbackSet;
    decltype(&mosquitto_log_callback_set) logCallbackSet;
    decltype(&mosquitto_username_pw_set) usernamePwSet;
    decltype(&mosquitto_will_set) willSet;
    decltype(&mosquitto_tls_set) tlsSet;
    decltype(&mosquitto_tls_insecure_set) tlsInsecureSet;
    decltype(&mosquitto_tls_opts_set) tlsOptsSet;
    decltype(&mosquitto_connect) connect;
    decltype(&mosquitto_socket) socket;
    decltype(&mosquitto_want_write) wantWrite;
    decltype(&mosquitto_loop_read) loopRead;
    decltype(&mosquitto_loop_write) loopWrite;
    decltype(&mosquitto_loop_misc) loopMisc;
    decltype(&mosquitto_publish) publish;
    decltype(&mosquitto_disconnect) disconnect;
    decltype(&mosquitto_strerror) strerror;
    decltype(&mosquitto_connack_string) connackString;
};

// The library, opened and initialised (mosquitto_lib_init) by the first call from any thread; every
// later call answers the same table, or the same error (the loader's reason): the process does not
// retry. The table lives as long as the process.
Result<const Library*> LoadLibrary();

} // namespace platform::mqtt::detail
