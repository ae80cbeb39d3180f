// The PRAGMA statement: reads and changes the connection's settings (page cache,
// synchronous level, temporary storage, the column-name and result flags), the
// defaults stored in the main database's meta values, lists schema information
// (table_info, index_info, index_list, foreign_key_list, database_list) and codes the
// integrity check. Called by the grammar once per PRAGMA statement; settings of the
// connection change while the statement is compiled, everything else is done by the
// program it builds. Threading: one compilation of the connection at a time.
#ifndef OMBREX_PRAGMA_H
#define OMBREX_PRAGMA_H

#include "sql/build.h"

// Compiles one PRAGMA. The name and value tokens are copied and dequoted; a value
// token that is the very same token as the name asks for the current value (the
// query form), and minusFlag prefixes the value text with "-". Unknown names and
// unreadable values are not errors: unknown names do nothing, unknown words take the
// documented defaults. The authorizer is asked first (pragma action, name, value).
// On failure: the error is counted in pParse (message through ombrexErrorMsg).
void ombrexPragma(ParseContext *pParse, Token *name, Token *value, int minusFlag);

#endif  // OMBREX_PRAGMA_H
