// Internals of the ASP host's HTTP server (http_server.h), shared by its
// files. Not for use outside the server.
//
//   http_server.cpp      start and stop, the page workers; mapping a request's
//                        target to the site
//   http_listener.cpp    the event loops: accepting (connection limits, running
//                        out of descriptors), idle waits and reading request
//                        heads, handing complete requests to the workers
//   http_connection.cpp  the timed socket stream, host-made answers and the
//                        request log
//   http_body_reader.cpp request bodies, read ahead or through the parser
//   http_static_file.cpp static files, and whether a file stays inside the site
//   http_site_watch.cpp  the watch on the site's folders (a page's file is
//                        looked at again only after a change there)
//   http_page.cpp        .asp pages: the request body, the response channel and
//                        the page run
//
// A connection belongs to its event loop between requests and to one worker
// from a complete head to the end of its answer (and for the moment the worker
// waits for the next request, when that arrives at once: NextOnWorker, which
// takes the socket out of the loop's epoll set meanwhile); everything below
// but the Connection's event-loop fields runs on that worker.
//
// Its declarations, one header per class or close group, in the order they
// build on each other:
//   http_limits.h
//   http_rate_meter.h
//   http_timed_stream.h
//   http_parser.h
//   http_body_reader.h
//   http_static_file_cache.h
//   http_site_watch.h
//   http_connection_state.h
//   http_server_impl.h
//   http_request_answer.h
//   http_static_file.h
#pragma once

#include "host/http/http_limits.h"
#include "host/http/http_rate_meter.h"
#include "host/http/http_timed_stream.h"
#include "host/http/http_parser.h"
#include "host/http/http_body_reader.h"
#include "host/http/http_static_file_cache.h"
#include "host/http/http_connection_state.h"
#include "host/http/http_server_impl.h"
#include "host/http/http_request_answer.h"
#include "host/http/http_static_file.h"
