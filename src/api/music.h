// The music routes under /api/v1/spotify: the account link (settings,
// status, the browser sign-in and its callback, unlinking) and the music
// calls (what plays, speakers, search, lists, play, queue, transport
// control, the troubleshooting report), each a thin wrapper around one or
// two operations of the music client.
//
// Answers: 409 for an account that is not linked, 400 for an unreadable
// body and refused settings, sign-in and callback input, 500 for a
// preferred speaker that cannot be saved, 502 for every other failure of a
// music call (the client's own input refusals included).
//
// Thread safety: the handlers keep no state; they run on the request's
// thread, any number at once, and rely on the client's own locking.
#ifndef TX_API_MUSIC_H_
#define TX_API_MUSIC_H_

#include "api/server.h"
#include "spotify/spotify.h"

namespace tx::api {

// Fills the music slots of server.handlers with handlers that call
// `client`, which must outlive the server.
void InstallMusicHandlers(Server& server, spotify::Client& client);

}  // namespace tx::api

#endif  // TX_API_MUSIC_H_
