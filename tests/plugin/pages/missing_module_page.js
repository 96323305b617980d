// Without the token module beside the image every creation fails with the generic error: the
// registry stays empty, and each new element tries again.
for (var i = 0; i < 2; ++i) {
    var e = checkThrows(function () { createPlugin('application/x-kalvern-pki'); },
                        'Plug-in instance creation failed with error 1', 'creation ' + i);
    checkEqual(e.code, 1, 'error code ' + i);
}
done();
