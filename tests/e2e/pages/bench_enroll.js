// The benchmark's key pair: a GOST R 34.10-2012 (256-bit) key and its request, Bench-User.csr.
logInStep();
step('Generated a key pair and its request', function () {
    return 'key id ' + enrollKey('gost2012_256', 'Bench-User');
});
done();
