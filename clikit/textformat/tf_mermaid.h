// Diagram formatters "mermaid" and "mermaidhtml": draw the section tree as a
// Mermaid diagram, alone or embedded in an HTML page template.
#pragma once

#include "clikit/textformat/avtextformat.h"

// Diagram kinds of AVTextDiagramConfig.diagram_kind.
enum : int {
    AVTEXT_DIAGRAM_FLOWCHART = 0,
    AVTEXT_DIAGRAM_ER = 1,  // entity-relationship diagram
};

// Owned by the caller, which keeps it alive while the context is used.
struct AVTextDiagramConfig {
    int diagram_kind;           // AVTEXT_DIAGRAM_*
    const char *css;            // style sheet embedded in the init header; null counts as ""
    const char *page_template;  // mermaidhtml: HTML page holding the token "__###__"
};

// Sets the diagram configuration of a context opened with a diagram
// formatter; call it before the first section header. Without one the
// formatters draw a flowchart without style sheet and page template.
void mermaid_set_diagram_config(AVTextContext *tctx, AVTextDiagramConfig *diagram_config);

// Records that the link from src_id to dest_id is drawn: 1 when it was
// drawn already, else 0. priv is the formatter's private data.
int mermaid_link_seen(void *priv, const char *src_id, const char *dest_id);
