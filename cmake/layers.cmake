# The layer order: one folder of src/ is one layer, and a folder includes only its own and
# earlier layers, so no two folders depend on each other. scripts/check-layers reads this list
# (it enforces the order), and so does every target built from a run of the layers.
set(VELTO_LAYERS
  core util platform rt log diagnostic crypto transport tools tracker sandbox shell terminal
  runner tunnel files controller cli func auth update commands app)

# The layers from `first` to `last` in their order, into `out`.
function(velto_layers_between first last out)
  list(FIND VELTO_LAYERS ${first} from)
  list(FIND VELTO_LAYERS ${last} to)
  if(from EQUAL -1 OR to EQUAL -1 OR from GREATER to)
    message(FATAL_ERROR "velto_layers_between: ${first}..${last} is no run of the layer order")
  endif()
  math(EXPR length "${to} - ${from} + 1")
  list(SUBLIST VELTO_LAYERS ${from} ${length} run)
  set(${out} ${run} PARENT_SCOPE)
endfunction()
