// The actions of the editor's form whose enabled state the session's rules set, by object name:
// X(name) for each, for code that needs a stand-in of the form (tests, benchmarks).
#pragma once

#define VORN_FIX_RULE_ACTIONS(X)                                                                   \
    X(file_open)                                                                                   \
    X(file_props)                                                                                  \
    X(file_close)                                                                                  \
    X(goto_target)                                                                                 \
    X(pick_current)                                                                                \
    X(goto_position)                                                                               \
    X(next_error)                                                                                  \
    X(clear_state)                                                                                 \
    X(resolve_error)                                                                               \
    X(report_error)                                                                                \
    X(raise_node)                                                                                  \
    X(neuron_create)                                                                               \
    X(neuron_rename)                                                                               \
    X(neuron_remove)                                                                               \
    X(view_refresh)                                                                                \
    X(view_slice)                                                                                  \
    X(view_data_only)                                                                              \
    X(view_hl_loop)                                                                                \
    X(view_hl_upstream)                                                                            \
    X(view_hl_downstream)                                                                          \
    X(view_hl_neuron)                                                                              \
    X(view_hl_raised)                                                                              \
    X(view_hl_orphan)                                                                              \
    X(view_hl_reset)                                                                               \
    X(view_channels)                                                                               \
    X(tracing_connect)                                                                             \
    X(tracing_extend)                                                                              \
    X(tracing_branch)                                                                              \
    X(tracing_attach)                                                                              \
    X(tracing_end)                                                                                 \
    X(tracing_end_as)                                                                              \
    X(tracing_delete)                                                                              \
    X(tracing_examine)                                                                             \
    X(view_global)                                                                                 \
    X(view_closeup)                                                                                \
    X(view_mixed)
