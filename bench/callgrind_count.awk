# Sums one callgrind profile into the driver's instructions per I/O.
#
#   awk -v ios=N [-v mode=functions] -f callgrind_count.awk SYMBOLS PROFILE
#
# SYMBOLS holds the driver's function symbols, one demangled name a line.
# Counted: the self cost of every function the driver defines, and the whole
# (inclusive) cost of each call a driver function makes to the run-time's
# copy, fill and format routines. mode=functions prints the parts instead of
# the sum, per I/O.
FNR == NR {
    driver[base_of($0)] = 1
    next
}

# A compiler-made copy of a function ("f(int) [clone .part.0]", and with
# link-time optimisation ".lto_priv.0" and others the library's symbols
# cannot name) is counted as the function it was made from.
function base_of(name) {
    gsub(/ \[clone [^]]*\]/, "", name)
    return name
}

# callgrind writes "(id) name" the first time and "(id)" after that.
function name_of(text,    id) {
    if (match(text, /^\([0-9]+\)/)) {
        id = substr(text, 2, RLENGTH - 2)
        text = substr(text, RLENGTH + 1)
        sub(/^ /, "", text)
        if (text != "") {
            names[id] = text
        }
        return names[id]
    }
    return text
}

function runtime_routine(name) {
    return name ~ /^_*(mem(cpy|move|set)|v?sn?printf)/
}

/^fn=/ {
    fn = name_of(substr($0, 4))
    counted = base_of(fn) in driver
    inCall = 0
    next
}
/^cfn=/ {
    callee = name_of(substr($0, 5))
    next
}
/^calls=/ {
    inCall = 1
    next
}
/^[0-9+*-]/ {
    if (inCall) {
        inCall = 0
        if (counted && runtime_routine(callee)) {
            called[callee] += $2
            total += $2
        }
    } else if (counted) {
        self[fn] += $2
        total += $2
    }
}

END {
    if (mode == "functions") {
        for (f in self) {
            printf "%10.1f  %s\n", self[f] / ios, f
        }
        for (c in called) {
            printf "%10.1f  %s (run-time routine, called by the driver)\n", called[c] / ios, c
        }
    } else {
        printf "%d\n", total / ios + 0.5
    }
}
