// Included by every header of the libraries that must stay free of PostgreSQL (model, extract,
// storage, tools, agents): they reach the server only through the hooks the extension registers.
#pragma once

#ifdef POSTGRES_H
static_assert(false, "a PostgreSQL header was included before a server-free ovra header");
#endif
